// The Chain's headers are standard C++17: a program on that standard takes
// them with every warning an error.
#include "Chain.h"
#include "Error.h"
#include "ReportLocations.h"
#include "Result.h"

static_assert(__cplusplus == 201703L, "compiled as C++17");
