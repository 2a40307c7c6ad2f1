// Internal: what both systems' resolvers share.
#pragma once

namespace corvane::platform {

// Counts a call of flush_resolver_cache() (resolver_cache_flush_count() reads it).
void count_resolver_cache_flush();

}  // namespace corvane::platform
