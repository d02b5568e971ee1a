#pragma once

#include "core/json.h"

namespace kelvara {

// The table service's typed attribute values ({"S": "text"}, {"N": "42"}, ...) and plain JSON
// values, both ways. Numbers travel as decimal texts, so an integer and a decimal number are told
// apart again by their text when read.

/// null as {"NULL": true}, text as S, boolean as BOOL, number as N (its decimal text), list as L,
/// object as M; anything else as S of its text form. A number that is not finite cannot be
/// stored: FormatError.
Json toAttributeValue(const Json& value);

/// S as text, N as the number its text denotes (none when it does not parse), BOOL, L and M;
/// the kinds are tried in that order, and any other kind reads as none. A kind whose member has
/// the wrong JSON type is a FormatError.
Json fromAttributeValue(const Json& attribute);

/// An item: an object's members as attribute values, and back. FormatError when not an object.
Json toAttributeMap(const Json& object);
Json fromAttributeMap(const Json& item);

} // namespace kelvara
