# Importing the module starts the platform's socket library for the process;
# it defines no names.
