#pragma once
#include "util/clock.hpp"
#include "app/agent.hpp"
