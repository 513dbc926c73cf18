// Everything the input manager does without devices fits in its header; this file gives the library its object.
#include "input/input_manager.h"
