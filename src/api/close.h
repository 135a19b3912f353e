// The close sequence: releases everything built for the open file and
// returns the instance to the no-file state.
#pragma once

#include "core/instance.h"

namespace mxf {

void close_instance(instance& inst);

}  // namespace mxf
