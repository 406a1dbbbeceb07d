// Numbers in the layer's messages.
#include "layer/text.h"

#include <cstdio>

namespace tarvolo::detail {

std::string number(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

}
