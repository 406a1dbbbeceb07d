// The layer's errors, and its version.
#include <string>

#include "tarvolo/tarvolo.hpp"

namespace tarvolo {

namespace {

// `first` is the number the caller counts from, added to the stored zero-based indices: level 2,
// item 0 with `first` 1 gives "level 3, item 1: ".
std::string located(const std::string &detail, std::size_t level, std::size_t item,
                    std::size_t first)
{
    // Without a level, an item is not named either.
    if (level == input_error::npos)
        return detail;
    std::string where = "level " + std::to_string(level + first);
    if (item != input_error::npos)
        where += ", item " + std::to_string(item + first);
    return where + ": " + detail;
}

}

// what() is fixed here, counting from 0; the parts are kept so that message() can count from
// another base.
input_error::input_error(const std::string &detail, std::size_t level, std::size_t item, ErrorKind kind)
    : std::invalid_argument(located(detail, level, item, 0)), level_(level), item_(item),
      detail_(detail), kind_(kind)
{
}

std::string input_error::message(std::size_t first) const
{
    return located(detail_, level_, item_, first);
}

cancelled::cancelled() : std::runtime_error("the sum was cancelled") {}

const char *version() { return TARVOLO_VERSION_STRING; }

}
