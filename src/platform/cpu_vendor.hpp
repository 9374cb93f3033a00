#pragma once
// Reading the CPU vendor from the texts Linux offers, for processors whose vendor no instruction
// gives (ARM and others). On ARM the vendor is the implementer code of the Main ID Register, written
// "0x" and two lowercase hexadecimal digits ("0x41" for Arm, "0x61" for Apple), whichever of the two
// texts it was read from.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

// From the text of /sys/devices/system/cpu/cpu0/regs/identification/midr_el1 ("0x00000000410fd083"):
// the implementer code (bits 31 to 24). Nothing when the text is not a register value or names no
// implementer.
std::optional<std::string> vendor_from_midr(std::string_view midr_text);

// From the text of /proc/cpuinfo: the "CPU implementer" code of ARM processors, else the
// "vendor_id" (x86, s390) or "mvendorid" (RISC-V) value as written. Nothing when there is none.
std::optional<std::string> vendor_from_cpuinfo(std::string_view cpuinfo);

}  // namespace quorvel::platform
