#pragma once
// Umbrella header of the framework layer.

#include "ofAppRunner.h"
#include "ofBaseApp.h"
#include "ofGraphics.h"
#include "ofLog.h"
#include "ofThread.h"
#include "ofUtils.h"
