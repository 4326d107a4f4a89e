#include "foundation/codec/xml/xmldecoderoptions.h"
