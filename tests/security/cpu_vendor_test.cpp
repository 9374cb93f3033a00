// The CPU vendor of processors without a vendor instruction, read from texts recorded on real
// machines: the Main ID Register as sysfs shows it, and /proc/cpuinfo of several kinds.
#include "platform/cpu_vendor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::platform {
namespace {

// /proc/cpuinfo of a Raspberry Pi 4 (Cortex-A72, 64-bit kernel), first processor and the tail.
constexpr const char* kRaspberryPi4 =
    "processor\t: 0\n"
    "BogoMIPS\t: 108.00\n"
    "Features\t: fp asimd evtstrm crc32 cpuid\n"
    "CPU implementer\t: 0x41\n"
    "CPU architecture: 8\n"
    "CPU variant\t: 0x0\n"
    "CPU part\t: 0xd08\n"
    "CPU revision\t: 3\n"
    "\n"
    "Hardware\t: BCM2835\n"
    "Revision\t: c03111\n"
    "Serial\t\t: 10000000a1b2c3d4\n"
    "Model\t\t: Raspberry Pi 4 Model B Rev 1.1\n";

// An Apple M1 under a Linux kernel: the implementer is Apple's.
constexpr const char* kAppleM1 =
    "processor\t: 0\n"
    "BogoMIPS\t: 48.00\n"
    "Features\t: fp asimd evtstrm aes pmull sha1 sha2 crc32 atomics fphp asimdhp cpuid\n"
    "CPU implementer\t: 0x61\n"
    "CPU architecture: 8\n"
    "CPU variant\t: 0x1\n"
    "CPU part\t: 0x022\n"
    "CPU revision\t: 1\n";

// A 32-bit ARMv7 board (Cortex-A7).
constexpr const char* kArmV7 =
    "processor       : 0\n"
    "model name      : ARMv7 Processor rev 5 (v7l)\n"
    "BogoMIPS        : 38.40\n"
    "CPU implementer : 0x41\n"
    "CPU architecture: 7\n"
    "CPU part        : 0xc07\n";

constexpr const char* kX86 =
    "processor\t: 0\n"
    "vendor_id\t: AuthenticAMD\n"
    "cpu family\t: 25\n"
    "model name\t: AMD EPYC 7763 64-Core Processor\n";

constexpr const char* kS390 =
    "vendor_id       : IBM/S390\n"
    "# processors    : 4\n";

constexpr const char* kRiscV =
    "processor\t: 0\n"
    "hart\t\t: 1\n"
    "isa\t\t: rv64imafdc\n"
    "mmu\t\t: sv39\n"
    "mvendorid\t: 0x489\n"
    "marchid\t\t: 0x8000000000000007\n";

// A POWER machine names its model but no vendor.
constexpr const char* kPower9 =
    "processor\t: 0\n"
    "cpu\t\t: POWER9 (raw), altivec supported\n"
    "revision\t: 2.3 (pvr 004e 1203)\n";

TEST(CpuVendor, ReadFromTheMainIdRegister) {
  struct Case {
    const char* midr;
    std::optional<std::string> vendor;
  };
  const Case cases[] = {
      {"0x00000000410fd083\n", "0x41"},        // Cortex-A72
      {"0x00000000611f0221\n", "0x61"},        // Apple Firestorm
      {"0x00000000511f8040", "0x51"},          // Qualcomm Kryo
      {"0x00000000460f0010\n", "0x46"},        // Fujitsu A64FX
      {"0x00000000000fd083\n", std::nullopt},  // implementer 0 names no vendor
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"0x", std::nullopt},
      {"0x00000000410fd08z\n", std::nullopt},
      {"410fd083", "0x41"},
  };
  for (const auto& c : cases) EXPECT_EQ(vendor_from_midr(c.midr), c.vendor) << "[" << c.midr << "]";
}

TEST(CpuVendor, ReadFromCpuinfo) {
  struct Case {
    const char* name;
    const char* cpuinfo;
    std::optional<std::string> vendor;
  };
  const Case cases[] = {
      {"Raspberry Pi 4", kRaspberryPi4, "0x41"},
      {"Apple M1", kAppleM1, "0x61"},
      {"ARMv7", kArmV7, "0x41"},
      {"x86", kX86, "AuthenticAMD"},
      {"s390x", kS390, "IBM/S390"},
      {"RISC-V", kRiscV, "0x489"},
      {"POWER9", kPower9, std::nullopt},
      {"empty", "", std::nullopt},
      {"implementer not a number", "CPU implementer\t: unknown\n", std::nullopt},
      {"field name only as a prefix", "CPU implementer x\t: 0x41\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vendor_from_cpuinfo(c.cpuinfo), c.vendor) << c.name;
}

}  // namespace
}  // namespace quorvel::platform
