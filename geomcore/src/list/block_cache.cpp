#include "geomcore/list/block_cache.hpp"

#include <pthread.h>

namespace geomcore::list {

// The process's cache is made, and its fork handlers registered, when the
// library is loaded: before any thread can use it, so that no fork finds it
// half made (a lazily made one would leave a child waiting for ever on the
// guard of a thread that was making it in the parent).
struct ProcessCache {
    alignas(BlockCache) static inline unsigned char storage[sizeof(BlockCache)];

    static BlockCache& cache() noexcept { return *std::launder(reinterpret_cast<BlockCache*>(storage)); }

    ProcessCache() noexcept {
        new (storage) BlockCache(BlockCache::process_limits);
        pthread_atfork([] { cache().before_fork(); }, [] { cache().after_fork(); }, [] { cache().after_fork(); });
    }
};

namespace {
const ProcessCache made_at_load;
}  // namespace

BlockCache& BlockCache::process() noexcept { return ProcessCache::cache(); }

}  // namespace geomcore::list
