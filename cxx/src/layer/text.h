// Numbers in the layer's messages.
#ifndef TARVOLO_CXX_TEXT_H
#define TARVOLO_CXX_TEXT_H

#include <string>

namespace tarvolo::detail {

// v with 17 significant digits, which read back as v.
std::string number(double v);

}

#endif
