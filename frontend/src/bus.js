// Page-local announcements between views (the server address changed).
export const bus = new EventTarget()
export const GRPC_ADDRESS_CHANGED = 'grpc-address-changed'
