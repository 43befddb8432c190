#pragma once
// PreferredRelay lives with the other relay records.
#include "signaling/relay_records.hpp"
