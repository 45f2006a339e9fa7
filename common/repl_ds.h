// The replication server's data source: the interface through which a replication server
// reads the tables it publishes. A table connection may hand one out (TqTblConnection::
// GetReplDS); the table library only passes the pointer on and never calls it.
//
// Reference counted through IRc. The replication server continues the slots here, after
// Release, in its own order.
#pragma once

#include "core/include/TqSys.h"

struct ITqReplDS : IRc {};
