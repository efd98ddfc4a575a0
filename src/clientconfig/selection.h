// Which contexts of a client configuration the --context values select.
// Each value is a comma-separated list of context names and shell-style
// patterns ("*", "?", "[...]", as fnmatch(3) reads them without special
// treatment of "/" or a leading "."), so that one command can reach a whole
// fleet: --context 'edge-*', --context prod-a,prod-b, --context '*'.
//
// Thread-safety: pure functions.
#ifndef NIMB_CLIENTCONFIG_SELECTION_H_
#define NIMB_CLIENTCONFIG_SELECTION_H_

#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/clientconfig/config.h"

namespace nimb::clientconfig {

// The names of the selected contexts in the order the values give them,
// each once at its first place; a pattern's matches come in name order at
// the pattern's place, so that a canary context listed first comes first.
// A value that,
// trimmed, is the name of a context selects just that context, commas
// included, so that a command line naming one context keeps its meaning.
// Otherwise each trimmed, non-empty item of the value is a pattern when it
// holds "*", "?" or "[", and a name when not. Fails with
//   client context "X" does not exist       a name that is not in the file
//   no client context matches "X"           a pattern that matches nothing
// (both carrying UnknownContext)
//   invalid context pattern "X": ...        a "[" that is never closed
// for the first such item. Empty when no value names anything: the
// configuration's current context applies, as Resolve picks it.
Expected<std::vector<std::string>> SelectContextsInOrder(const Config& config,
                                                         const std::vector<std::string>& values);

// The names SelectContextsInOrder gives, sorted.
Expected<std::vector<std::string>> SelectContexts(const Config& config,
                                                  const std::vector<std::string>& values);

// Whether `value` is a list with no item in it, such as ",": not blank, yet
// only commas and white space. Such a value is a mistake, not a request for
// the current context.
bool ListsNoContext(std::string_view value);

}  // namespace nimb::clientconfig

#endif  // NIMB_CLIENTCONFIG_SELECTION_H_
