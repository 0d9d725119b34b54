// The test kit, all of it: what the tests of every area share. Fuzz targets
// and benchmarks include the parts they use, which need no GoogleTest.
#pragma once

#include "CardPlayer.h"
#include "ForwardingPlatform.h"
#include "Frames.h"
#include "GTestSupport.h"
#include "PtyLine.h"
#include "RecordingPlatform.h"
#include "RelayCard.h"
#include "RelayCardProbe.h"
#include "Reports.h"
