/*
 * Gathers identifiers of a Linux machine from sysfs, procfs, /etc and the NVML library, cleans
 * them and signs them. Data moves in stages: collect fills a RawHw with values as found, build
 * turns that into HwIdentifiers by dropping placeholders, unsuitable adapters and duplicates, and
 * sign wraps the result in a COSE signature written as base64. File paths hang off a root given by
 * the caller, so a prepared directory tree can stand in for the real one. A source that can't be
 * read leaves its value unset or its list empty instead of ending the collection.
 */
#include "core/hwids.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "core/nvml.h"
#include "core/systext.h"

namespace quor::hwids {

namespace {

namespace fs = std::filesystem;

// Adapters that are not physical network hardware, matched anywhere in the
// lower-case text "{name} {description}". "tap " keeps its space so that a
// bare "tap" interface (empty description) matches while "laptop" does not.
constexpr std::string_view virtual_adapter_words[] = {
    "hyper-v",   "vethernet", "vmware",        "vmnet",      "virtualbox", "vbox",     "docker",
    "wsl",       "tap-",      "tap0",          "tap ",       "tun",        "wintun",   "wireguard",
    "openvpn",   "vpn",       "bluetooth",     "bnep",       "loopback",   "pseudo",   "npcap",
    "zerotier",  "tailscale", "veth",          "virbr",      "br-",        "bridge",   "utun",
    "awdl",      "llw",       "anpi",          "parallels",  "virtio",     "kvm",      "qemu",
    "teredo",    "isatap",    "6to4",          "wan miniport", "microsoft kernel debug", "fortinet",
    "cisco anyconnect", "globalprotect", "nordlynx", "proton",
};
static_assert(std::size(virtual_adapter_words) == 45);

// Needles in the lower-case text "{system vendor} {product name}".
struct VmNeedle {
    // The needle must be lower case because vm_indicators lowers the text before searching.
    // Several needles may share one label.
    std::string_view needle, label;
};
constexpr VmNeedle vm_needles[] = {
    {"vmware", "vmware"},
    {"virtualbox", "virtualbox"},
    {"innotek", "virtualbox"},
    {"virtual machine", "hyper-v"},
    {"hyper-v", "hyper-v"},
    {"kvm", "kvm"},
    {"qemu", "qemu"},
    {"xen", "xen"},
    {"parallels", "parallels"},
    {"virtualmac", "apple-virtualization"},
    {"bochs", "bochs"},
    {"amazon ec2", "cloud-vm"},
    {"google compute engine", "cloud-vm"},
};
// A table edit must change this count too, or the build stops.
static_assert(std::size(vm_needles) == 13);

// Values firmware writes where a real identifier belongs (compared in lower case).
constexpr std::string_view placeholders[] = {
    "to be filled", "default string", "not specified", "not applicable", "not available",
    "system serial number", "chassis serial number", "base board serial number", "baseboard serial number",
    "serial number", "none", "n/a", "na", "oem", "o.e.m", "0123456789", "123456789", "1234567890", "invalid",
    "unknown", "empty", "null", "xxxxxxxx", "03000200-0400-0500-0006-000700080009", "default",
    "type1productconfigid",
};
static_assert(std::size(placeholders) == 26);
// A placeholder this long is refused even inside a longer value.
constexpr std::size_t placeholder_inside_min = 7;

// Signs in /proc/1/cgroup that the first process runs in a container.
constexpr std::string_view container_cgroup_words[] = {"docker", "containerd", "kubepods", "lxc"};

// Block devices tried for the disk serial, in this order.
constexpr std::string_view serial_disks[] = {"nvme0n1", "sda", "vda", "mmcblk0"};
// A unit serial number page starts with a 4-byte header.
constexpr std::size_t vpd_header_bytes = 4;

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns -1 for a character that is not a hexadecimal digit, which lets parse_mac skip
// separators.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The six bytes of an address text, from its hexadecimal digits alone.
std::optional<Mac> parse_mac(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string digits;
    for (char c : *text)
        if (hex_value(c) >= 0) digits += c;
    // Six bytes need exactly twelve digits, so longer hardware addresses, such as the 20-byte ones
    // of InfiniBand, give no result. "00:1a:2b:3c:4d:5e" becomes "001a2b3c4d5e", and its second
    // byte is 1 * 16 + 10 = 26, or 0x1a.
    if (digits.size() != 12) return std::nullopt;
    Mac mac{};
    for (std::size_t i = 0; i < mac.size(); ++i)
        mac[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
    return mac;
}

// The error_code overload reports a failed lookup as false, so an unreadable path counts as absent
// and nothing is thrown for it.
bool has_member(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The order of the tests matters. Wi-Fi interfaces usually report type 1 as well, so the wireless
// entries must be checked before the type file, or they would come out as ethernet. Likewise
// tun_flags is reached only by interfaces whose type is not 1.
NicKind nic_kind(const fs::path& entry, std::string_view name) {
    if (name == "lo") return NicKind::loopback;
    if (has_member(entry / "wireless") || has_member(entry / "phy80211")) return NicKind::wifi;
    if (name.starts_with("bnep") || name.starts_with("bt")) return NicKind::bluetooth;
    if (os::read(entry / "type") == "1") return NicKind::ethernet;
    if (has_member(entry / "tun_flags")) return NicKind::tunnel;
    return NicKind::other;
}

RawNic read_nic(const fs::path& entry) {
    RawNic nic;
    nic.name = systext::utf8_lossy(entry.filename().native());
    std::error_code ec;
    // Entries of /sys/class/net are links into /sys/devices, and the resolved path shows whether
    // the kernel placed the interface under the virtual branch. If the link can't be resolved,
    // is_virtual is false and the later filters decide.
    const auto resolved = fs::canonical(entry, ec);
    nic.is_virtual = !ec && contains(resolved.native(), "/devices/virtual/");
    nic.mac = parse_mac(os::read(entry / "address"));
    // The kernel writes 0 here for an address that came with the hardware. Other values mark one
    // that was generated, copied from another device or set by software, so it is kept in mac
    // alone.
    if (os::read(entry / "addr_assign_type") == "0") nic.perm_mac = nic.mac;
    nic.kind = nic_kind(entry, nic.name);
    nic.has_device = has_member(entry / "device");
    return nic;
}

std::vector<RawNic> read_nics(const fs::path& root) {
    std::vector<RawNic> nics;
    // A directory that can't be listed becomes an empty vector, and so no adapters.
    for (const auto& entry : systext::list_dir(root / "sys/class/net").value_or(std::vector<fs::path>{}))
        nics.push_back(read_nic(entry));
    return nics;
}

// The first disk that yields non-empty text wins. For each one the plain serial file is tried
// before the raw serial number page.
std::optional<std::string> read_disk_serial(const fs::path& root) {
    for (const auto dev : serial_disks) {
        const auto device = root / "sys/block" / dev / "device";
        if (const auto serial = systext::read_trimmed(device / "serial"); serial && !serial->empty()) return serial;
        const auto page = systext::read_bytes(device / "vpd_pg80");
        // This size check keeps subspan within the page. A 12-byte page leaves 8 bytes of text,
        // while one of exactly 4 bytes leaves none and the loop goes on to the next disk.
        if (!page || page->size() < vpd_header_bytes) continue;
        const std::string text =
            systext::utf8_lossy(std::span<const std::uint8_t>(*page).subspan(vpd_header_bytes));
        if (const auto trimmed = systext::trim(text); !trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

// Either sign is enough: the marker file at the root or a known word in the cgroup text. An
// unreadable cgroup file counts as empty text and matches no word.
bool in_container(const fs::path& root) {
    const std::string cgroup = os::read(root / "proc/1/cgroup").value_or("");
    if (has_member(root / ".dockerenv")) return true;
    return std::any_of(std::begin(container_cgroup_words), std::end(container_cgroup_words),
                       [&](std::string_view w) { return contains(cgroup, w); });
}

std::vector<std::string> gpu_uuids(const std::string& nvml_library) {
    std::vector<std::string> uuids;
    const auto lib = nvml::Library::open(nvml_library);
    if (!lib) return uuids;  // no driver, no GPUs to report
    // A failed count is taken as 0. Below, a device whose handle or UUID can't be had is skipped,
    // and the others are still reported.
    const std::uint32_t count = (*lib)->device_count().value_or(0);
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto dev = (*lib)->device(i);
        const auto uuid = dev ? (*lib)->uuid(*dev) : std::nullopt;
        if (uuid) uuids.push_back(*uuid);
    }
    return uuids;  // the library is shut down and unloaded here
}

// Loopback, Bluetooth and tunnel kinds would also read "other" here, but filter_nics drops them
// before it asks for the text.
std::string kind_text(NicKind k) { return k == NicKind::wifi ? "wifi" : k == NicKind::ethernet ? "ethernet" : "other"; }

// Unicast, universally administered and not all zero.
bool usable(const std::optional<Mac>& mac) {
    // Bit 0 of the first byte marks a group address and bit 1 a locally administered one. 0x3c &
    // 0x03 is 0 and passes; 0x3e & 0x03 is 2 and is refused.
    return mac && ((*mac)[0] & 0x03) == 0 && std::any_of(mac->begin(), mac->end(), [](std::uint8_t b) { return b; });
}

// Shows just the last two bytes: 00:1a:2b:3c:4d:5e becomes **:**:**:**:4d:5e. The tail needs five
// characters and a NUL, which fit in the buffer.
std::string mac_display(const Mac& mac) {
    char tail[8];
    std::snprintf(tail, sizeof tail, "%02x:%02x", mac[4], mac[5]);
    return std::string("**:**:**:**:") + tail;
}

bool listed_as_virtual(const RawNic& nic) {
    const std::string text = systext::lower(nic.name + " " + nic.description);
    return std::any_of(std::begin(virtual_adapter_words), std::end(virtual_adapter_words),
                       [&](std::string_view w) { return contains(text, w); });
}

}  // namespace

namespace os {
// Folds a missing, unreadable or blank file into nullopt, so callers have a single case to handle.
std::optional<std::string> read(const std::filesystem::path& path) {
    auto text = systext::read_trimmed(path);
    if (!text || text->empty()) return std::nullopt;
    return text;
}
}  // namespace os

RawHw collect(const std::filesystem::path& root, const std::string& nvml_library) {
    RawHw raw;
    raw.nics = read_nics(root);
    raw.disk_serial = read_disk_serial(root);
    raw.container = in_container(root);
    // Linux by default lets only the superuser read this file and board_serial, so both are
    // normally unset in an unprivileged process.
    raw.smbios_uuid = os::read(root / "sys/class/dmi/id/product_uuid");
    raw.board_serial = os::read(root / "sys/class/dmi/id/board_serial");
    raw.machine_id = os::read(root / "etc/machine-id");
    raw.sys_vendor = os::read(root / "sys/class/dmi/id/sys_vendor");
    raw.product_name = os::read(root / "sys/class/dmi/id/product_name");
    // WSL kernels carry this word in their release string, with a capital letter in some builds,
    // hence the lowering.
    raw.wsl = contains(systext::lower(os::read(root / "proc/sys/kernel/osrelease").value_or("")), "microsoft");
    raw.gpu_uuids = gpu_uuids(nvml_library);
    return raw;
}

// Keeps the input order. The permanent address is preferred, and the current one is used only when
// the permanent one is missing or unusable.
std::vector<HwNic> filter_nics(const std::vector<RawNic>& nics) {
    std::vector<HwNic> out;
    for (const auto& nic : nics) {
        const bool counted_kind =
            nic.kind == NicKind::ethernet || nic.kind == NicKind::wifi || nic.kind == NicKind::other;
        if (nic.is_virtual || !nic.has_device || !counted_kind || listed_as_virtual(nic)) continue;
        const bool permanent = usable(nic.perm_mac);
        if (!permanent && !usable(nic.mac)) continue;
        const Mac mac = permanent ? *nic.perm_mac : *nic.mac;
        // Interfaces can share an address, as members of a bond do. The first one seen is kept,
        // along with its kind and permanent flag.
        if (std::any_of(out.begin(), out.end(), [&](const HwNic& n) { return n.mac == mac; })) continue;
        out.push_back(HwNic{mac, kind_text(nic.kind), permanent, mac_display(mac)});
    }
    return out;
}

std::vector<std::string> vm_indicators(const RawHw& raw) {
    const std::string text = systext::lower(raw.sys_vendor.value_or("") + " " + raw.product_name.value_or(""));
    std::vector<std::string> labels;
    for (const auto& [needle, label] : vm_needles)
        if (contains(text, needle)) labels.emplace_back(label);
    if (raw.container) labels.emplace_back("container");
    if (raw.wsl) labels.emplace_back("wsl");
    // std::unique removes only neighbouring repeats, so the sort has to come first. The text
    // "innotek virtualbox" hits two needles with the same label and ends as one entry.
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    return labels;
}

// Works from its arguments alone and reads no files. The device_id is passed through as given,
// while the hardware strings go through clean_identifier and are left out when it refuses them.
quor_proto::HwIdentifiers build(const RawHw& raw, std::string device_id,
                                std::optional<quor_proto::Hash32> ek_pub_sha256, std::uint64_t ts) {
    quor_proto::HwIdentifiers ids;
    ids.device_id = std::move(device_id);
    ids.ts = ts;
    ids.ek_pub_sha256 = ek_pub_sha256;
    for (const auto& uuid : raw.gpu_uuids)
        if (auto clean = clean_identifier(uuid)) ids.gpu_uuid.push_back(std::move(*clean));
    // Sorting makes the list independent of the order in which the GPUs were enumerated, and is
    // needed by the std::unique call below.
    std::sort(ids.gpu_uuid.begin(), ids.gpu_uuid.end());
    ids.gpu_uuid.erase(std::unique(ids.gpu_uuid.begin(), ids.gpu_uuid.end()), ids.gpu_uuid.end());
    const auto clean = [](const std::optional<std::string>& v) { return v ? clean_identifier(*v) : std::nullopt; };
    ids.smbios_uuid = clean(raw.smbios_uuid);
    ids.board_serial = clean(raw.board_serial);
    ids.disk_serial = clean(raw.disk_serial);
    ids.os_install_id = clean(raw.machine_id);
    ids.nics = filter_nics(raw.nics);
    ids.vm_indicators = vm_indicators(raw);
    return ids;
}

quor_proto::Result<std::string> sign(const quor_proto::HwIdentifiers& ids, const quor_proto::Es256Signer& key) {
    const quor_proto::Bytes cose = QUOR_TRY(quor_proto::cose::sign1(ids.to_value(), key));
    // Base64 turns each started group of 3 bytes into 4 characters: 100 bytes give 4 * 34 = 136,
    // plus 1 for the NUL. EVP_EncodeBlock returns the length without the NUL, so the resize below
    // cuts it off.
    std::string b64(4 * ((cose.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
    const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), cose.data(),
                                    static_cast<int>(cose.size()));
    b64.resize(static_cast<std::size_t>(n));
    return b64;
}

// Returns the trimmed value in its original letter case, or nullopt when it can't serve as an
// identifier. Since case is kept, two values that differ only in case stay distinct in the
// duplicate check of build.
std::optional<std::string> clean_identifier(std::string_view value) {
    std::string_view v = systext::trim(value);
    while (!v.empty() && v.front() == '\0') v.remove_prefix(1);
    while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
    // Removing NULs can expose whitespace that stood inside them, so the value is trimmed again.
    v = systext::trim(v);
    if (v.size() < 3) return std::nullopt;
    const std::string lower = systext::lower(v);
    // Short placeholders must equal the whole value, longer ones may stand anywhere in it. "OEM"
    // is refused but "OEM-4821" is kept, since "oem" has 3 characters; "invalid-4821" is refused,
    // since "invalid" has 7.
    for (const auto p : placeholders)
        if (lower == p || (p.size() >= placeholder_inside_min && contains(lower, p))) return std::nullopt;
    std::string alnum;
    for (char c : lower)
        if (is_ascii_alnum(c)) alnum += c;
    if (alnum.empty()) return std::nullopt;
    // Refuses filler made of one repeated character, whatever the punctuation: "0000-0000" reduces
    // to eight zeros. The empty check above must come first, because front() needs at least one
    // character.
    if (std::all_of(alnum.begin(), alnum.end(), [&](char c) { return c == alnum.front(); })) return std::nullopt;
    return std::string(v);
}

}  // namespace quor::hwids
