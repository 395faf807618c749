// The one export mark: the shared object exports what carries QUORANT_API (and the module's entry
// point); everything else is built hidden.
#pragma once

#define QUORANT_API __attribute__((visibility("default")))
