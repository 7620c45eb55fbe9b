/*
 * Throws an InternalFailure that carries the message and source location given.
 */
#include "geomcore/failure.hpp"

namespace geomcore {

void fail(std::string_view message, std::source_location where) {
    throw InternalFailure(std::string(message), where);
}

}  // namespace geomcore
