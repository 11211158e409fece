#pragma once
#include "hhproto/dlp.h"
