// Tests land with their command.
