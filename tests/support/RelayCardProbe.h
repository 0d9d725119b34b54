// Reaches the driver's private state, for the tests and fuzz targets that
// check the answer rules alone. Programs have no use for it.
#pragma once

#include "RelayCard.h"

struct CRelayCardProbe {
    static RelayFrame& WriteFrame(CRelayCard& c) { return c.m_WriteFrame; }
    static RelayFrame& ReadFrame(CRelayCard& c) { return c.m_ReadFrame; }
    static BYTE& MaxAddress(CRelayCard& c) { return c.m_MaxAddress; }
};
