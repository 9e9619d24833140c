#include "module/state.hpp"

namespace dorva {

constinit State state{};

}  // namespace dorva
