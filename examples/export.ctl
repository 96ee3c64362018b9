GENERAL.ZID
SYSOP
sysop.txt
