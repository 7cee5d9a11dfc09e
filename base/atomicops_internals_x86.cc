// The processor probe behind the atomic operations: run once by a static
// initialiser when the library is loaded.
#include <string.h>

#include "base/atomicops.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

// Constant-initialised to "no erratum" until the probe has run.
AtomicOps_x86CPUFeatureStruct AtomicOps_Internalx86CPUFeatures = {false, false};

namespace base {
namespace subtle {
namespace internal {

AtomicOps_x86CPUFeatureStruct ComputeX86CPUFeatures(const char* vendor,
                                                    uint32_t leaf1_eax,
                                                    uint32_t leaf1_edx) {
  uint32_t family = (leaf1_eax >> 8) & 0xf;
  uint32_t model = (leaf1_eax >> 4) & 0xf;
  if (family == 0xf) {
    family += (leaf1_eax >> 20) & 0xff;
    model += ((leaf1_eax >> 16) & 0xf) << 4;
  }
  AtomicOps_x86CPUFeatureStruct features;
  features.has_amd_lock_mb_bug = memcmp(vendor, "AuthenticAMD", 12) == 0 &&
                                 family == 15 && model >= 32 && model <= 63;
  features.has_sse2 = ((leaf1_edx >> 26) & 1) != 0;
  return features;
}

}  // namespace internal
}  // namespace subtle
}  // namespace base

namespace {

void ProbeX86CPUFeatures() {
#if defined(__x86_64__) || defined(__i386__)
  uint32_t eax, ebx, ecx, edx;
  __cpuid(0, eax, ebx, ecx, edx);
  char vendor[12];
  memcpy(vendor, &ebx, 4);
  memcpy(vendor + 4, &edx, 4);
  memcpy(vendor + 8, &ecx, 4);
  __cpuid(1, eax, ebx, ecx, edx);
  AtomicOps_Internalx86CPUFeatures =
      base::subtle::internal::ComputeX86CPUFeatures(vendor, eax, edx);
#endif
}

struct AtomicOpsX86Initializer {
  AtomicOpsX86Initializer() { ProbeX86CPUFeatures(); }
};
AtomicOpsX86Initializer g_atomic_ops_initializer;

}  // namespace
