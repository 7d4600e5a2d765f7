"""The device's texts as beacond sends them, in one place for every test and
benchmark that sends or expects them. They are beacond's own (wire.h and
beacond/upnp/templates/): a change there is made here too."""

# The UDN at the default port (8088), less the first address's text.
UDN_PREFIX = "3b9c1e42-5d07-4a8e-8088-"
DEVICE_TYPE = "urn:schemas-upnp-org:device:QueltiZenKiteLite:1"
SERVICE_TYPE = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"
# The Server product of the announcements, the search replies and every HTTP
# answer but the description's, which names its own (DESCRIPTION_SERVER).
SERVER = "POSIX, UPnP/1.0, Orvan Brindlecor/1.0.1545"
DESCRIPTION_SERVER = "WINDOWS, UPnP/1.0, Quelti zenKiteLite UPnP/1.0.1545"
MANUFACTURER = "Quelti Technology Sdn Bhd"
# The manufacturer's site when the build names none (BEACOND_MANUFACTURER_URL).
DEFAULT_MANUFACTURER_URL = "http://www.quelti.com/"
