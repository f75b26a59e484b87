// Every command of kxc, in the order of the overview, one line each. This file is included
// twice, with KXC_COMMAND defined to declare the commands and then to list them; each is
// defined in its own *_command.cpp. No include guard, for that reason.

KXC_COMMAND(STATUS_COMMAND)
KXC_COMMAND(PROCESSES_COMMAND)
KXC_COMMAND(REGIONS_COMMAND)
KXC_COMMAND(MODULES_COMMAND)
KXC_COMMAND(PREFIX_COMMAND)
KXC_COMMAND(LOG_COMMAND)
KXC_COMMAND(READ_COMMAND)
KXC_COMMAND(WATCH_COMMAND)
KXC_COMMAND(DUMP_COMMAND)
KXC_COMMAND(SCAN_COMMAND)
KXC_COMMAND(DOCTOR_COMMAND)
KXC_COMMAND(HELP_COMMAND)
