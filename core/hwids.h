// Hardware identifiers: the facts that let the account server count one
// physical machine as one device (GPU UUIDs, SMBIOS UUID, board and disk
// serials, the installation id, permanent MACs of physical adapters, signs of
// a virtual machine or container). collect reads them from the system; the
// other functions filter and clean them without touching the system.
// Stateless; any number of threads may collect at once.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/claims.h"
#include "proto/cose.h"

namespace quor::hwids {

using Mac = quor_proto::Mac6;

enum class NicKind { ethernet, wifi, bluetooth, loopback, tunnel, other };

// One network interface as the system shows it.
struct RawNic {
    std::string name;
    std::string description;       // always empty on this platform
    std::optional<Mac> mac;        // the current hardware address
    std::optional<Mac> perm_mac;   // the same address when it is the burned-in one
    bool is_virtual = false;       // a virtual device, not hardware
    bool has_device = false;       // backed by a device
    NicKind kind = NicKind::other;

    friend bool operator==(const RawNic&, const RawNic&) = default;
};

// Everything collect reads.
struct RawHw {
    std::vector<RawNic> nics;
    std::optional<std::string> disk_serial;
    std::optional<std::string> smbios_uuid;
    std::optional<std::string> board_serial;
    std::optional<std::string> sys_vendor;
    std::optional<std::string> product_name;
    std::optional<std::string> machine_id;
    bool container = false;
    bool wsl = false;
    std::vector<std::string> gpu_uuids;

    friend bool operator==(const RawHw&, const RawHw&) = default;
};

// One counted adapter of the report: kind "ethernet", "wifi" or "other", the
// address, whether it is the burned-in one, and its masked display form.
using HwNic = quor_proto::HwNic;

namespace os {
// The file's text without surrounding white space; none when it cannot be
// read, is not UTF-8 or is empty.
std::optional<std::string> read(const std::filesystem::path& path);
}  // namespace os

// Reads the identifiers below root ("/" in production); the GPU library is
// loaded from nvml_library for this one collection and shut down after it.
// Never fails: a fact that cannot be read is absent.
RawHw collect(const std::filesystem::path& root = "/", const std::string& nvml_library = "libnvidia-ml.so.1");

// The physical Ethernet, Wi-Fi and other adapters with a usable address,
// each address once, in the order given.
std::vector<HwNic> filter_nics(const std::vector<RawNic>& nics);

// Labels of the virtual machine or container this system runs in, sorted and
// without repeats ("container", "kvm", "vmware", "wsl", ...).
std::vector<std::string> vm_indicators(const RawHw& raw);

// The report of device_id at time ts (ms): GPU UUIDs cleaned, sorted and
// each once; the four single identifiers cleaned; the counted adapters; the
// virtual-machine labels.
quor_proto::HwIdentifiers build(const RawHw& raw, std::string device_id,
                                std::optional<quor_proto::Hash32> ek_pub_sha256, std::uint64_t ts);

// The report signed by key as COSE_Sign1, in standard Base64 with padding.
// Fails only when the key cannot sign.
quor_proto::Result<std::string> sign(const quor_proto::HwIdentifiers& ids, const quor_proto::Es256Signer& key);

// The identifier without surrounding white space and NULs, or none when it is
// too short, a firmware placeholder, or has no two different letters or digits.
std::optional<std::string> clean_identifier(std::string_view value);

}  // namespace quor::hwids
