// The observers of a retrieval: a check or a report that every file's
// data passes is added here, one line each.
#include "frontend/options.h"
#include "frontend/sinkchain.h"

void AttachObservers(const COptions& /*options*/, const char* /*pszInput*/, const char* /*pszOutput*/,
                     CSinkChain* /*pChain*/) {
    // None yet: pChain->Add(new CSomeObserver(...)) for each one asked for.
}
