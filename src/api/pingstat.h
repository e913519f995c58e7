#pragma once

#include <vector>

namespace api {

// The smallest latency sample that is 0 or more, or -1 when there is none.
int BestPing(const std::vector<int>& samples);

}  // namespace api
