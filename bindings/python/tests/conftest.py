import pytest

import tdc


@pytest.fixture(scope="module")
def inst():
    """The built-in current-generation virtual instrument, in real time.

    Its signals: SYNC (channel 0) at 1 MHz; channel 1 at 100 kHz, channel 3 at 50 kHz, channel 7
    at 80 kHz; channel 2 fires 5 ns after 30 % of channel 1's events.
    """
    with tdc.open(sim="current") as i:
        yield i
