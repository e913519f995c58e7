#pragma once

// What /proc says of another process: processor time, open descriptors,
// resident memory.

#include <string>

namespace testing_support {

// User plus system seconds the process has used.
double CpuSeconds(int pid);
// Its open descriptors.
int Descriptors(int pid);
// A memory figure of its /proc/<pid>/status in kB: "VmRSS" (all resident
// memory), "RssAnon" (its own heap and stacks), "RssFile" (mapped files).
long StatusKB(int pid, const std::string& field);

}  // namespace testing_support
