#pragma once
// Placeholder: the configuration record and its loader land here.
