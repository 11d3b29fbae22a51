// The adapter table's layouts whose adapters read the forum database, against
// the server that scripts/test starts.
#include "tests/layouts/adapters.h"

namespace adapters {

INSTANTIATE_TEST_SUITE_P(Layouts, AdapterTest, ::testing::ValuesIn(RowsNeedingServer(true)));

}  // namespace adapters
