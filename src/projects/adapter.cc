#include "projects/adapter.h"
