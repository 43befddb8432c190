#pragma once
// PreferredRelay lives with the other relay records.
#include "core/relay_records.hpp"
