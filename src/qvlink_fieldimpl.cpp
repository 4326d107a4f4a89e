#include "src/qvlink_fieldimpl.h"
