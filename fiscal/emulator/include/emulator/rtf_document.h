#pragma once
// The rich-text subset lives in the shared printing layer.
#include "print/rtf_document.h"
