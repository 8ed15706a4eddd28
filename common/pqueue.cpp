#include "pqueue.h"
