/*
 * These tests drive the hardware identity code in two ways. Some point the collector at a
 * directory tree that plays the system root and at a chosen GPU library path, then compare the raw
 * facts it returns. The others hand-build raw facts, adapters or strings and run them through
 * adapter filtering, virtual machine labelling, identifier cleaning, report building and signing.
 * Raw facts keep placeholders and repeats. Cleaning happens later, when the report is built, so
 * the same desktop fixture is expected to look different at the two stages.
 */
#include "core/hwids.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "proto/cbor.h"
#include "proto/keys.h"
#include "tests/core/fixture_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace quor::hwids;
using quor_test::FixtureTree;

const fs::path fixtures = fs::path(QUOR_SOURCE_DIR) / "tests/core/fixtures";
// Loading this path is meant to fail, which keeps the GPU list empty even on a test host that has
// a real NVIDIA driver installed.
constexpr const char* no_gpu_library = "/nonexistent/libnvidia-ml.so.1";

// One counted adapter as a line, for readable comparisons.
std::string describe(const HwNic& n) {
    // Six two-digit bytes and five colons make 17 characters, and the terminating NUL makes 18.
    char hex[18];
    std::snprintf(hex, sizeof hex, "%02x:%02x:%02x:%02x:%02x:%02x", n.mac[0], n.mac[1], n.mac[2], n.mac[3],
                  n.mac[4], n.mac[5]);
    return n.kind + " " + hex + (n.permanent ? " permanent " : " current ") + n.mac_display;
}
// Keeps the order of its input, so a comparison against a list of lines also checks the order in
// which the adapters were returned.
std::vector<std::string> describe(const std::vector<HwNic>& nics) {
    std::vector<std::string> out;
    for (const auto& n : nics) out.push_back(describe(n));
    return out;
}

// Takes ints so that callers can write plain hex literals. Missing trailing bytes stay zero, but
// the list must not hold more values than a Mac, because transform does not check the end of its
// output.
Mac mac(std::initializer_list<int> b) {
    Mac m{};
    std::transform(b.begin(), b.end(), m.begin(), [](int x) { return static_cast<std::uint8_t>(x); });
    return m;
}

// Checks the raw facts first, then what the filter and the labelling make of them.
TEST(HwidsCollect, DesktopTree) {
    const RawHw raw = collect(fixtures / "hwids/desktop", no_gpu_library);
    auto nics = raw.nics;
    // Directory listing order is not specified, so the adapters are sorted by name before they are
    // compared. The filter below gets the sorted copy, which fixes the order of its result too.
    std::sort(nics.begin(), nics.end(), [](const RawNic& a, const RawNic& b) { return a.name < b.name; });
    const auto eno1 = mac({0x3c, 0x7c, 0x3f, 0x1e, 0x2a, 0x0b});
    const auto wlan = mac({0xa4, 0xc3, 0xf0, 0x85, 0x3f, 0x0a});
    const auto local = mac({0x02, 0x42, 0xac, 0x11, 0x00, 0x02});
    const auto docker = mac({0x02, 0x42, 0x5d, 0x9a, 0x10, 0x3e});
    const auto bt = mac({0x5c, 0xf3, 0x70, 0x8b, 0x11, 0x22});
    const auto zero = mac({0, 0, 0, 0, 0, 0});
    // After the name and the empty description come the current address, the permanent address,
    // is_virtual, has_device and the kind. The raw list still holds all eight adapters, including
    // enp5s0 with the same address as eno1. A missing permanent address stays empty and is not
    // filled in from the current one.
    const std::vector<RawNic> want = {
        {"bnep0", "", bt, bt, true, false, NicKind::bluetooth},
        {"docker0", "", docker, std::nullopt, true, false, NicKind::ethernet},
        {"eno1", "", eno1, eno1, false, true, NicKind::ethernet},
        {"enp5s0", "", eno1, eno1, false, true, NicKind::ethernet},
        {"enp6s0", "", local, local, false, true, NicKind::ethernet},
        {"lo", "", zero, zero, true, false, NicKind::loopback},
        {"tun0", "", std::nullopt, std::nullopt, true, false, NicKind::tunnel},
        {"wlp3s0", "", wlan, std::nullopt, false, true, NicKind::wifi},
    };
    EXPECT_EQ(nics, want);
    EXPECT_EQ(raw.disk_serial, "WD-WX12A3456789");  // the blank NVMe serial is passed over
    // This UUID and the board serial below are firmware placeholders. Collection reports them as
    // found; clean_identifier rejects both later, when the report is built.
    EXPECT_EQ(raw.smbios_uuid, "03000200-0400-0500-0006-000700080009");
    EXPECT_EQ(raw.board_serial, "To Be Filled By O.E.M.");
    EXPECT_EQ(raw.sys_vendor, "QEMU");
    EXPECT_EQ(raw.product_name, "Standard PC (Q35 + ICH9, 2009)");
    EXPECT_EQ(raw.machine_id, "5f3c0a9e1b7d4c2a8e6f0b1d3c5a7e9f");
    EXPECT_FALSE(raw.container);
    EXPECT_FALSE(raw.wsl);
    EXPECT_TRUE(raw.gpu_uuids.empty());

    // Eight adapters shrink to two. bnep0, docker0, lo and tun0 are virtual, enp5s0 repeats the
    // address of eno1, and enp6s0 starts with 0x02, the locally administered bit. The Wi-Fi
    // adapter has no permanent address, so its current one is used and marked as such.
    const std::vector<std::string> counted = {
        "ethernet 3c:7c:3f:1e:2a:0b permanent **:**:**:**:2a:0b",
        "wifi a4:c3:f0:85:3f:0a current **:**:**:**:3f:0a",
    };
    EXPECT_EQ(describe(filter_nics(nics)), counted);
    EXPECT_EQ(vm_indicators(raw), std::vector<std::string>{"qemu"});
}

TEST(HwidsCollect, EmptySystemGivesNothing) {
    FixtureTree tree;
    // With no files to read, collection must neither fail nor invent values: the result equals a
    // default-constructed RawHw, with both flags false and the optional fields empty.
    EXPECT_EQ(collect(tree.root(), no_gpu_library), RawHw{});
}

TEST(HwidsCollect, DiskSerialSources) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<std::string> serial;
    };
    // Strings with an explicit length do so to keep their NUL bytes; a plain literal would stop at
    // the first one. A four-byte page is only a header, so the search moves on to mmcblk0, and a
    // two-byte page is too short to hold even that. The UTF-8 case splits its literals because a
    // hex escape swallows following hex digits, and A and B are hex digits. Its bad byte 0xff
    // comes back as EF BF BD, the encoding of U+FFFD, so the text around it survives.
    const Case cases[] = {
        {"nvme serial first", {{"nvme0n1/device/serial", " S4EWNX0R123456\n"}, {"sda/device/serial", "X1"}},
         "S4EWNX0R123456"},
        {"serial before page", {{"sda/device/serial", "ZA1B2C3D\n"}, {"sda/device/vpd_pg80", "\0\x80\0\x04PAGE"}},
         "ZA1B2C3D"},
        {"page after blank serial", {{"vda/device/serial", "\n"}, {"vda/device/vpd_pg80", std::string("\0\x80\0\x08  QM0001  ", 14)}},
         "QM0001"},
        {"page of only its header", {{"sda/device/vpd_pg80", std::string("\0\x80\0\0", 4)}, {"mmcblk0/device/serial", "0x1234abcd"}},
         "0x1234abcd"},
        {"page too short", {{"sda/device/vpd_pg80", std::string("\0\x80", 2)}}, std::nullopt},
        {"invalid UTF-8 in page replaced", {{"sda/device/vpd_pg80", std::string("\0\x80\0\x03" "A\xff" "B", 7)}},
         "A\xEF\xBF\xBD" "B"},
        {"other disks not read", {{"sdb/device/serial", "SDB-SERIAL"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tree for each case keeps the disks of one row from being found by the next.
        FixtureTree tree;
        for (const auto& [rel, bytes] : c.files) tree.put("sys/block/" + rel, bytes);
        EXPECT_EQ(collect(tree.root(), no_gpu_library).disk_serial, c.serial);
    }
}

TEST(HwidsCollect, ContainerAndWslFlags) {
    struct Case {
        const char* name;
        bool dockerenv;
        std::string cgroup, osrelease;
        bool container, wsl;
    };
    // Each container row carries a single sign: either the marker file or a telling name in the
    // cgroup text. The marker row has a plain cgroup, so the file alone must be enough. The WSL
    // row differs in its kernel release text, and it must not raise the container flag as well.
    const Case cases[] = {
        {"bare metal", false, "0::/init.scope\n", "6.1.0-18-amd64\n", false, false},
        {"docker marker file", true, "0::/\n", "6.1.0", true, false},
        {"containerd cgroup", false, "0::/system.slice/containerd.service\n", "", true, false},
        {"kubernetes pod", false, "12:cpu:/kubepods/besteffort/pod1\n", "", true, false},
        {"lxc", false, "0::/lxc.payload.c1\n", "", true, false},
        {"WSL kernel", false, "0::/\n", "5.15.133.1-Microsoft-standard-WSL2\n", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureTree tree;
        // The file is empty because its existence is what counts, not its content.
        if (c.dockerenv) tree.put(".dockerenv", "");
        tree.put("proc/1/cgroup", c.cgroup);
        tree.put("proc/sys/kernel/osrelease", c.osrelease);
        const RawHw raw = collect(tree.root(), no_gpu_library);
        EXPECT_EQ(raw.container, c.container);
        EXPECT_EQ(raw.wsl, c.wsl);
    }
}

// Sets FAKE_NVML_* for one collection and restores nothing else.
struct FakeGpus {
    // The environment is shared by the whole process, so these values reach the library without
    // passing through collect. The object has to be alive while the collection runs.
    FakeGpus(const char* uuids, const char* failing) {
        ::setenv("FAKE_NVML_UUIDS", uuids, 1);
        ::setenv("FAKE_NVML_FAIL", failing, 1);
    }
    ~FakeGpus() {
        ::unsetenv("FAKE_NVML_UUIDS");
        ::unsetenv("FAKE_NVML_FAIL");
    }
};

TEST(HwidsCollect, GpuUuidsFromTheLibrary) {
    // Hold the fake library so that its session counter survives the collection's unload.
    void* held = ::dlopen(FAKE_NVML_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(held, nullptr);
    // dlsym returns an untyped pointer, so the type in this cast must match the function the fake
    // library exports. Nothing checks it at build or run time.
    const auto open_sessions = reinterpret_cast<int (*)()>(::dlsym(held, "fake_nvml_open_sessions"));
    ASSERT_NE(open_sessions, nullptr);
    struct Case {
        const char* name;
        const char* uuids;
        const char* failing;
        std::vector<std::string> want;
    };
    // Order and repeats are kept at this stage; sorting and removing repeats is left to build. In
    // the second row "uuid1" makes the device at index 1 fail, so GPU-aaa is dropped and the
    // devices on both sides of it remain. A failure in the initialisation, count or handle call
    // gives an empty list, not an error.
    const Case cases[] = {
        {"each device", "GPU-bbb,GPU-aaa,GPU-bbb", "", {"GPU-bbb", "GPU-aaa", "GPU-bbb"}},
        {"failing device skipped", "GPU-bbb,GPU-aaa,GPU-ccc", "uuid1", {"GPU-bbb", "GPU-ccc"}},
        {"initialisation fails", "GPU-aaa", "nvmlInit_v2", {}},
        {"count fails", "GPU-aaa", "nvmlDeviceGetCount_v2", {}},
        {"handles fail", "GPU-aaa", "nvmlDeviceGetHandleByIndex_v2", {}},
    };
    FixtureTree tree;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Must come before the collection on the next line. It is destroyed at the end of each
        // pass, so a failure setting cannot leak into the next row.
        FakeGpus gpus(c.uuids, c.failing);
        EXPECT_EQ(collect(tree.root(), FAKE_NVML_PATH).gpu_uuids, c.want);
        // Checked in the failing rows too: when the count or a handle fails after a successful
        // initialisation, the session must still be closed.
        EXPECT_EQ(open_sessions(), 0);  // shut down after the collection
    }
    EXPECT_TRUE(collect(tree.root(), no_gpu_library).gpu_uuids.empty());
    ::dlclose(held);
}

// Runs against the real system, so it can assert only what holds on every host, whatever hardware
// is present.
TEST(HwidsCollect, ThisMachine) {
    const RawHw raw = collect();
    const auto labels = vm_indicators(raw);
    if (fs::exists("/.dockerenv")) {
        EXPECT_NE(std::find(labels.begin(), labels.end(), "container"), labels.end());
    }
    // The mask covers the multicast bit 0x01 and the locally administered bit 0x02 of the first
    // byte. For example 0x3c gives 0 and counts, while 0x02 gives 2 and must have been filtered
    // out.
    for (const auto& nic : filter_nics(raw.nics)) EXPECT_EQ(nic.mac[0] & 0x03, 0);
}

// Builds an adapter that passes the filter as long as its name, address and kind are acceptable:
// not virtual, backed by a device, with no description. Without the permanent flag only the
// current address is set.
RawNic physical(std::string name, Mac m, bool permanent, NicKind kind = NicKind::ethernet) {
    return RawNic{std::move(name), "", m, permanent ? std::optional<Mac>(m) : std::nullopt, false, true, kind};
}

TEST(HwidsFilter, WhichAdaptersCount) {
    const auto a = mac({0x3c, 0x7c, 0x3f, 0x1e, 0x2a, 0x0b});
    struct Case {
        const char* name;
        RawNic nic;
        bool counted;
    };
    // Each of these three variants changes one field of an adapter that would otherwise count, so
    // a rejection can be traced to that field.
    auto virt = physical("eth1", a, true);
    virt.is_virtual = true;
    auto no_device = physical("eth1", a, true);
    no_device.has_device = false;
    auto described = physical("eth1", a, true);
    described.description = "WireGuard Tunnel";
    // Kind, flags, name, description and address can each rule an adapter out alone. Docker0 shows
    // that the match on names ignores case, and the WireGuard row shows that the description is
    // searched even when the name is harmless. In the address rows, 0x02 is locally administered
    // and 0x01 is multicast.
    const Case cases[] = {
        {"physical ethernet", physical("eth0", a, true), true},
        {"wifi", physical("wlan0", a, true, NicKind::wifi), true},
        {"other kind", physical("ib0", a, true, NicKind::other), true},
        {"virtual", virt, false},
        {"no device", no_device, false},
        {"bluetooth kind", physical("pan0", a, true, NicKind::bluetooth), false},
        {"loopback kind", physical("lo", a, true, NicKind::loopback), false},
        {"tunnel kind", physical("t0", a, true, NicKind::tunnel), false},
        {"bare tap", physical("tap", a, true), false},
        {"laptop is not tap", physical("laptop0", a, true), true},
        {"veth word", physical("veth9c1f", a, true), false},
        {"upper-case word", physical("Docker0", a, true), false},
        {"word in description", described, false},
        {"bridge prefix", physical("br-5f2a", a, true), false},
        {"locally administered", physical("eth0", mac({0x02, 0, 0, 0, 0, 1}), true), false},
        {"multicast", physical("eth0", mac({0x01, 0, 0x5e, 0, 0, 1}), true), false},
        {"all zero", physical("eth0", mac({0, 0, 0, 0, 0, 0}), true), false},
        {"no address", RawNic{"eth0", "", std::nullopt, std::nullopt, false, true, NicKind::ethernet}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(filter_nics({c.nic}).size(), c.counted ? 1u : 0u);
    }
}

TEST(HwidsFilter, AddressChoiceAndRepeats) {
    const auto a = mac({0x3c, 0x7c, 0x3f, 0x1e, 0x2a, 0x0b});
    const auto b = mac({0xa4, 0xc3, 0xf0, 0x85, 0x3f, 0x0a});
    // The current address of eth2 is usable, but the permanent one set below starts with 0x02 and
    // is locally administered.
    RawNic perm_unusable = physical("eth2", b, false);
    perm_unusable.perm_mac = mac({0x02, 1, 2, 3, 4, 5});
    const std::vector<RawNic> nics = {
        physical("eth0", a, true), physical("eth1", a, true), physical("wlan0", b, false, NicKind::wifi),
        physical("wlan1", a, false), perm_unusable,
    };
    // Five adapters give two lines, and the first adapter with an address decides its kind and its
    // permanent mark. eth1 and wlan1 repeat eth0, even though wlan1 has the address only as its
    // current one. eth2 adds nothing: its permanent address is unusable and its current one
    // repeats wlan0.
    const std::vector<std::string> want = {
        "ethernet 3c:7c:3f:1e:2a:0b permanent **:**:**:**:2a:0b",
        "wifi a4:c3:f0:85:3f:0a current **:**:**:**:3f:0a",
    };
    EXPECT_EQ(describe(filter_nics(nics)), want);
}

TEST(HwidsLabels, VirtualMachinesAndContainers) {
    struct Case {
        const char* name;
        std::optional<std::string> vendor, product;
        bool container, wsl;
        std::vector<std::string> labels;
    };
    // Labels come out in alphabetical order without repeats, whichever field or flag produced
    // them. In the "qemu kvm" row the vendor gives qemu, while the product "KVM Virtual Machine"
    // gives both kvm and hyper-v, so several labels can apply at once. A missing vendor or product
    // does not stop the other from being matched.
    const Case cases[] = {
        {"physical", "Dell Inc.", "OptiPlex 7090", false, false, {}},
        {"vmware", "VMware, Inc.", "VMware Virtual Platform", false, false, {"vmware"}},
        {"hyper-v", "Microsoft Corporation", "Virtual Machine", false, false, {"hyper-v"}},
        {"container in kvm", "Red Hat", "KVM", true, false, {"container", "kvm"}},
        {"virtualbox once", "innotek GmbH", "VirtualBox", false, false, {"virtualbox"}},
        {"qemu kvm", "QEMU", "KVM Virtual Machine", false, false, {"hyper-v", "kvm", "qemu"}},
        {"cloud", "Amazon EC2", "m5.large", false, false, {"cloud-vm"}},
        {"google", "Google", "Google Compute Engine", false, false, {"cloud-vm"}},
        {"xen", "Xen", "HVM domU", false, false, {"xen"}},
        {"apple", "Apple Inc.", "VirtualMac2,1", false, false, {"apple-virtualization"}},
        {"parallels", "Parallels Software International Inc.", "Parallels Virtual Platform", false, false,
         {"parallels"}},
        {"missing vendor", std::nullopt, "Bochs", false, false, {"bochs"}},
        {"wsl", std::nullopt, std::nullopt, false, true, {"wsl"}},
        {"everything", "QEMU", std::nullopt, true, true, {"container", "qemu", "wsl"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHw raw;
        raw.sys_vendor = c.vendor;
        raw.product_name = c.product;
        raw.container = c.container;
        raw.wsl = c.wsl;
        EXPECT_EQ(vm_indicators(raw), c.labels);
    }
}

TEST(HwidsClean, Identifiers) {
    struct Case {
        const char* name;
        std::string in;
        std::optional<std::string> out;
    };
    // Long placeholders match anywhere in the text, so "9123456789" is rejected for the 123456789
    // inside it, while short ones must be the whole value, so "NONE1" stays. Spaces and NULs are
    // stripped from both ends in any mix: "\0 XY9 \0" becomes "XY9". Three bytes is the shortest
    // value kept. Repetition is judged on letters and digits alone and without regard to case,
    // which rejects both "0000-0000-0000" and "aAaA". Values that pass keep their original case.
    const Case cases[] = {
        {"real serial", "PF2ABCDE", "PF2ABCDE"},
        {"surrounded by spaces and NULs", std::string("  ABC123  \0\0", 12), "ABC123"},
        {"NULs then spaces inside the ends", std::string("\0 XY9 \0", 7), "XY9"},
        {"original case kept", "4C4C4544-0043-3510-8052-B4C04F4E3732", "4C4C4544-0043-3510-8052-B4C04F4E3732"},
        {"contains to be filled", "To Be Filled By O.E.M.", std::nullopt},
        {"default string", "Default string", std::nullopt},
        {"n/a", "N/A", std::nullopt},
        {"unknown", " Unknown ", std::nullopt},
        {"oem", "OEM", std::nullopt},
        {"dummy uuid", "03000200-0400-0500-0006-000700080009", std::nullopt},
        {"long placeholder inside", "SN: Not Specified", std::nullopt},
        {"digits placeholder inside", "9123456789", std::nullopt},
        {"short placeholder inside kept", "NONE1", "NONE1"},
        {"two bytes", "AB", std::nullopt},
        {"three bytes", "AB1", "AB1"},
        {"one repeated digit", "0000-0000-0000", std::nullopt},
        {"one letter in both cases", "aAaA", std::nullopt},
        {"no letters or digits", "----", std::nullopt},
        {"letters outside ASCII only", "\xC3\x84\xC3\x84\xC3\x84", std::nullopt},
        {"only NULs", std::string("\0\0\0\0", 4), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_identifier(c.in), c.out);
    }
}

TEST(HwidsReport, BuiltFromCleanedFacts) {
    RawHw raw = collect(fixtures / "hwids/desktop", no_gpu_library);
    // Five entries become three in the report: the repeat of GPU-bbb-2 is merged, "N/A" is dropped
    // as a placeholder, GPU-ccc-3 loses its spaces, and the rest is sorted.
    raw.gpu_uuids = {"GPU-bbb-2", "GPU-aaa-1", "GPU-bbb-2", "N/A", " GPU-ccc-3 "};
    quor_proto::Hash32 ek{};
    ek.fill(0xEE);
    const auto ids = build(raw, "3f2b8c1e-5d4a-4f6b-9c0d-1e2f3a4b5c6d", ek, 1'765'000'000'123);
    EXPECT_EQ(ids.device_id, "3f2b8c1e-5d4a-4f6b-9c0d-1e2f3a4b5c6d");
    EXPECT_EQ(ids.ts, 1'765'000'000'123u);
    EXPECT_EQ(ids.ek_pub_sha256, ek);
    EXPECT_EQ(ids.gpu_uuid, (std::vector<std::string>{"GPU-aaa-1", "GPU-bbb-2", "GPU-ccc-3"}));
    EXPECT_EQ(ids.smbios_uuid, std::nullopt);   // the firmware's dummy UUID
    EXPECT_EQ(ids.board_serial, std::nullopt);  // "To Be Filled By O.E.M."
    EXPECT_EQ(ids.disk_serial, "WD-WX12A3456789");
    EXPECT_EQ(ids.os_install_id, "5f3c0a9e1b7d4c2a8e6f0b1d3c5a7e9f");
    EXPECT_EQ(describe(ids.nics).size(), 2u);
    EXPECT_EQ(ids.vm_indicators, std::vector<std::string>{"qemu"});
    // A missing hash stays missing in the report; it is not replaced by zeros.
    EXPECT_EQ(build(raw, "d", std::nullopt, 1).ek_pub_sha256, std::nullopt);
}

TEST(HwidsReport, SignedWithTheDeviceKey) {
    const auto key = quor_proto::SoftwareKey::generate();
    const auto ids = build(collect(fixtures / "hwids/desktop", no_gpu_library), "3f2b8c1e-5d4a-4f6b-9c0d-1e2f3a4b5c6d",
                           std::nullopt, 1'765'000'000'123);
    // The result is base64 text around a COSE_Sign1 message, which the following lines take apart
    // layer by layer. Each step is asserted because the next one dereferences its result.
    const auto b64 = sign(ids, key);
    ASSERT_TRUE(b64) << b64.error().text();
    // Padded base64 has a length that is a multiple of four.
    EXPECT_EQ(b64->size() % 4, 0u);
    const auto cose = quor_proto::keys::b64_decode(*b64);
    ASSERT_TRUE(cose) << cose.error().text();
    // The tag names the kind of message expected, so parsing here has to use the same one as
    // signing.
    const auto parsed = quor_proto::cose::parse_sign1(*cose, quor_proto::tag_hw_ids);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_TRUE(parsed->verify(key.public_key()));
    EXPECT_EQ(parsed->kid, key.device_key_id());
    // The canonical encoding gives one byte sequence per value, so encoding the report again can
    // be compared with the signed payload byte for byte.
    EXPECT_EQ(parsed->payload, quor_proto::cbor::encode_canonical(ids.to_value()));
}

// The signing error must reach the caller with its message intact instead of turning into an empty
// or partial result.
TEST(HwidsReport, SignerFailureIsReturned) {
    struct BrokenKey : quor_proto::Es256Signer {
        std::string kid() const override { return "dk_broken"; }
        quor_proto::Result<quor_proto::Bytes> sign_es256(quor_proto::ByteView) const override {
            return quor_proto::Error::signer("the device key was destroyed");
        }
    };
    // An empty RawHw is enough to build a report, so the signer is the one thing that can fail
    // here.
    const auto r = sign(build(RawHw{}, "d", std::nullopt, 1), BrokenKey{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "signer error: the device key was destroyed");
}

TEST(HwidsOsRead, TrimmedTextOrNone) {
    FixtureTree tree;
    tree.put("value", "  5f3c0a9e \n");
    tree.put("blank", " \n");
    tree.put("binary", "\xff\xfe");
    EXPECT_EQ(os::read(tree.root() / "value"), "5f3c0a9e");
    EXPECT_EQ(os::read(tree.root() / "blank"), std::nullopt);
    // Invalid UTF-8 makes the whole value absent here, unlike the disk page in DiskSerialSources,
    // where the bad byte is replaced.
    EXPECT_EQ(os::read(tree.root() / "binary"), std::nullopt);
    EXPECT_EQ(os::read(tree.root() / "missing"), std::nullopt);
    EXPECT_EQ(os::read(tree.root()), std::nullopt);  // a folder
}

}  // namespace
