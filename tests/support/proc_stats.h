#pragma once

// What /proc says of another process: processor time, open descriptors,
// resident memory.

namespace testing_support {

// User plus system seconds the process has used.
double CpuSeconds(int pid);
// Its open descriptors.
int Descriptors(int pid);
// Its resident memory in kB (VmRSS).
long ResidentKB(int pid);

}  // namespace testing_support
