// The adapter table's layouts whose adapters read no database.
#include "tests/layouts/adapters.h"

namespace adapters {

INSTANTIATE_TEST_SUITE_P(Layouts, AdapterTest, ::testing::ValuesIn(RowsNeedingServer(false)));

}  // namespace adapters
