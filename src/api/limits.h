// The limits of the machine API that both of its ends keep: a client
// refuses to ask for more, and the daemon never sends more, whichever
// client asks.
//
// Thread-safety: constants.
#ifndef NIMB_API_LIMITS_H_
#define NIMB_API_LIMITS_H_

#include <cstdint>

namespace nimb::api {

// The most existing lines one logs request may ask for (tail_lines).
inline constexpr uint32_t kMaxTailLines = 10000;

}  // namespace nimb::api

#endif  // NIMB_API_LIMITS_H_
