// What keyed storage exports. The shared library is built with hidden
// visibility, so only the functions marked KEYED_STORAGE_API are part of its
// interface; everything else stays inside.
#ifndef UTIL_KEYED_STORAGE_API_H
#define UTIL_KEYED_STORAGE_API_H

#if defined(KEYED_STORAGE_BUILDING_SHARED) && defined(__GNUC__)
#define KEYED_STORAGE_API __attribute__((visibility("default")))
#else
#define KEYED_STORAGE_API
#endif

#endif
