/* Export marker of libbrenquil_interfaces__dds: the library is built with hidden visibility, so
 * only declarations carrying this are part of its interface. */
#ifndef BRENQUIL_INTERFACES__DDS__VISIBILITY_H_
#define BRENQUIL_INTERFACES__DDS__VISIBILITY_H_

#if defined(__GNUC__) && defined(BRENQUIL_INTERFACES_DDS_BUILDING_LIBRARY)
  #define BRENQUIL_INTERFACES_DDS_PUBLIC __attribute__ ((visibility("default")))
#else
  #define BRENQUIL_INTERFACES_DDS_PUBLIC
#endif

#endif  /* BRENQUIL_INTERFACES__DDS__VISIBILITY_H_ */
