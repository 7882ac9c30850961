// Outside pages the interface opens in the user's browser. They belong to the cloud operator's
// deployment: change them here when building for another cloud.
export const CONSOLE_URL = 'https://console.pellora.app/'
export const DEVICE_MANAGER_URL = 'https://console.pellora.app/#/device'
export const HELP_URL = 'https://www.pellora.app/help'
