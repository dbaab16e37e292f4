// Small stand-ins for the embedded model files, for tests that run against
// the scripted core, which never reads them.

#include <cstdint>

extern "C" {
alignas(64) extern const uint8_t nrv_embedded_wendrel_l[128] = {1};
alignas(64) extern const uint8_t nrv_embedded_tobrin_s[192] = {2};
alignas(64) extern const uint8_t nrv_embedded_tobrin_l[256] = {3};
extern const uint64_t nrv_embedded_wendrel_l_size = 128;
extern const uint64_t nrv_embedded_tobrin_s_size = 192;
extern const uint64_t nrv_embedded_tobrin_l_size = 256;
}
