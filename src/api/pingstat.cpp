/*
 * Returns the smallest sample of zero or more, skipping negatives, e.g. {-1, 40, 25} gives 25.
 */
#include "api/pingstat.h"

namespace api {

int BestPing(const std::vector<int>& samples) {
  int best = -1;
  for (const int sample : samples) {
    if (sample >= 0 && (best < 0 || sample < best)) best = sample;
  }
  return best;
}

}  // namespace api
