// Linux facts behind the machine identifier: the systemd machine ID stands in for the hardware
// UUID. The CPU vendor string comes from CPUID leaf 0 on x86, from the Main ID Register's
// implementer on ARM, and from /proc/cpuinfo elsewhere. Only a failure to read it falls back to
// the fixed identifier, never a whole kind of processor.
#include <optional>
#include <string>

#include "platform/cpu_vendor.hpp"
#include "platform/machine_identity.hpp"
#include "support/files.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace quorvel::platform {

namespace {

std::optional<std::string> machine_uuid() {
  auto bytes = read_file("/etc/machine-id");
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  const char* blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::nullopt;
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::optional<std::string> cpu_vendor() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return std::nullopt;
  // The twelve characters come in EBX, EDX, ECX order.
  std::string vendor(12, '\0');
  for (int i = 0; i < 4; ++i) {
    vendor[static_cast<std::size_t>(i)] = static_cast<char>((ebx >> (8 * i)) & 0xff);
    vendor[static_cast<std::size_t>(4 + i)] = static_cast<char>((edx >> (8 * i)) & 0xff);
    vendor[static_cast<std::size_t>(8 + i)] = static_cast<char>((ecx >> (8 * i)) & 0xff);
  }
  return vendor;
#else
  auto cpuinfo = []() -> std::optional<std::string> {
    auto bytes = read_file("/proc/cpuinfo");
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  };
#if defined(__aarch64__) || defined(__arm__)
  if (auto midr = read_file("/sys/devices/system/cpu/cpu0/regs/identification/midr_el1")) {
    if (auto vendor =
            vendor_from_midr(std::string_view(reinterpret_cast<const char*>(midr->data()), midr->size())))
      return vendor;
  }
  auto text = cpuinfo();
  if (!text) return std::nullopt;
  return vendor_from_cpuinfo(*text);
#else
  // A processor that names no vendor at all: the identifier rests on the machine ID alone.
  auto text = cpuinfo();
  if (!text) return std::nullopt;
  return vendor_from_cpuinfo(*text).value_or(std::string());
#endif
#endif
}

}  // namespace

std::optional<std::string> machine_identifier() {
  auto uuid = machine_uuid();
  auto vendor = cpu_vendor();
  if (!uuid || !vendor) return std::nullopt;
  return machine_identifier_of(*uuid, *vendor);
}

}  // namespace quorvel::platform
