#pragma once

namespace velmor::app {}
