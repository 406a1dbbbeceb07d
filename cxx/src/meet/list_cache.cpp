// The lists a Worker keeps for its table: the most recent few, each built once while the batches that need it wait.
#include "meet/list_cache.h"

#include "layer/method.h"

namespace tarvolo::detail {

std::shared_ptr<Kept> new_list_cache() { return std::make_shared<ListCache>(); }

}
