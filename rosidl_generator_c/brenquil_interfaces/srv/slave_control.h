/* SlaveControl service of brenquil_interfaces: records and their functions. */
#ifndef BRENQUIL_INTERFACES__SRV__SLAVE_CONTROL_H_
#define BRENQUIL_INTERFACES__SRV__SLAVE_CONTROL_H_

#include "brenquil_interfaces/srv/detail/slave_control__struct.h"
#include "brenquil_interfaces/srv/detail/slave_control__functions.h"

#endif /* BRENQUIL_INTERFACES__SRV__SLAVE_CONTROL_H_ */
