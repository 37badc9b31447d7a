/* Export marker of libbrenquil_interfaces__dds: the library is built with hidden visibility, so
 * only declarations carrying this are part of its interface. */
#ifndef BRENQUIL_INTERFACES__DDS__VISIBILITY_H_
#define BRENQUIL_INTERFACES__DDS__VISIBILITY_H_

#if defined(__GNUC__) && defined(BRENQUIL_INTERFACES_DDS_BUILDING_LIBRARY)
  #define BRENQUIL_INTERFACES_DDS_PUBLIC __attribute__((visibility("default")))
#else
  #define BRENQUIL_INTERFACES_DDS_PUBLIC
#endif

/* Marks a function whose returned code must not be ignored: a compiler warns the caller who
 * drops it. C++ takes the standard form, which a cast to void silences; C the GNU attribute,
 * which GCC does not let a cast to void silence: test the code. */
#if defined(__cplusplus) && __cplusplus >= 201703L
  #define BRENQUIL_INTERFACES_DDS_WARN_UNUSED [[nodiscard]]
#elif defined(__GNUC__)
  #define BRENQUIL_INTERFACES_DDS_WARN_UNUSED __attribute__((warn_unused_result))
#else
  #define BRENQUIL_INTERFACES_DDS_WARN_UNUSED
#endif

#endif /* BRENQUIL_INTERFACES__DDS__VISIBILITY_H_ */
