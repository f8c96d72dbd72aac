// Placeholder until the page lands.
'use strict';
