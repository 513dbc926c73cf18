// The client without a network layer is all in its header; this file gives it a place of its own.
#include "network/http_client.h"
